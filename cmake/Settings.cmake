# Build-time settings. Each lands in the generated header tarvel/build_settings.hpp.
# The defaults point at addresses that cannot resolve and at public keys whose private
# halves exist nowhere: a deployment sets its own (see scripts/dev-keys for local trials).
set(TARVEL_SIGNALING_URL "https://signaling.invalid" CACHE STRING
    "Base address of the signaling service (https:// or http://, no path, no trailing /)")
set(TARVEL_BLACKLIST_URL "https://blacklist.invalid/blacklist.txt" CACHE STRING
    "Address of the remote blacklist file")
set(TARVEL_VERSION_URL "https://version.invalid/version.txt" CACHE STRING
    "Address of the remote version file")
set(TARVEL_STUN_SERVERS "stun1.invalid;stun2.invalid" CACHE STRING
    "Two STUN host names, ;-separated (port 19302 is implied)")
set(TARVEL_LOG_PUBLIC_KEY
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAuDXYJHVquWSPXjEI0hwM0AOi1s3UAXb47Vl4woxuq0EY93KJRGGnhT9RAYBM+vb3H/Q6aN1XQJJF91KA1ZOZEe+fbwbCnIyZ1aDr6gyoMFI93RzOxXJsgxXk4H/cKxJw3JMiDDVTBfDJCyWaH5mijNHMJGcl4Ophq1+jQcpBk+xQIuTG4UosdZ8vpcwvbo1cl6IPodUJ5FR4aHOkmdrkzq/kFcLe6uQnN0gZO/xK9t+7Zu66r8Xx55OO3SeNadhFyyXHP5KDTYn/It1PXI5EYDMR53ut0bjuhPUaqBRvPu78Lwb6gFfqneSgewpe22EYIMT76z4wJrQdfiUpGU2Z/wIDAQAB"
    CACHE STRING "Support-log RSA-2048 public key, base64 DER SubjectPublicKeyInfo")
set(TARVEL_SIGNATURE_PUBLIC_KEY
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEoFD/FbmSECtjUgUn9P2Huy60RcI3c6NsxQBrYtbcSkA/7xWoTgUMbOUgDGvfde3OCEAwu6ClSz2DCCyojOgdCg=="
    CACHE STRING "Plugin-script ECDSA P-256 public key, base64 DER SubjectPublicKeyInfo")

# A dev-keys configuration written by scripts/dev-keys overrides the two keys.
set(_tarvel_dev_keys "${PROJECT_SOURCE_DIR}/.dev-keys/keys.cmake")
if(EXISTS "${_tarvel_dev_keys}" AND NOT TARVEL_IGNORE_DEV_KEYS)
  include("${_tarvel_dev_keys}")
endif()

# tarvel_base64(OUT TEXT): OUT = TEXT's bytes in standard base64 (RFC 4648, padded).
function(tarvel_base64 out text)
  set(digits "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(HEX "${text}" hex)
  string(LENGTH "${hex}" hex_len)
  set(result "")
  set(pos 0)
  while(pos LESS hex_len)
    # Up to three bytes (six hex digits), zero-filled to 24 bits.
    string(SUBSTRING "${hex}" ${pos} 6 group)
    string(LENGTH "${group}" group_len)
    math(EXPR bytes "${group_len} / 2")
    math(EXPR fill "3 - ${bytes}")
    string(REPEAT "00" ${fill} zeros)
    math(EXPR value "0x${group}${zeros}" OUTPUT_FORMAT DECIMAL)
    foreach(shift 18 12 6 0)
      math(EXPR index "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${digits}" ${index} 1 digit)
      string(APPEND result "${digit}")
    endforeach()
    if(fill GREATER 0)
      # The digits made only of fill bits become "=".
      string(LENGTH "${result}" result_len)
      math(EXPR cut "${result_len} - ${fill}")
      string(SUBSTRING "${result}" 0 ${cut} result)
      string(REPEAT "=" ${fill} padding)
      string(APPEND result "${padding}")
    endif()
    math(EXPR pos "${pos} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The signaling and blacklist addresses are held only as base64 text: the plain addresses
# are not in the program's bytes, and any character of them is safe in the header.
tarvel_base64(TARVEL_SIGNALING_URL_B64 "${TARVEL_SIGNALING_URL}")
tarvel_base64(TARVEL_BLACKLIST_URL_B64 "${TARVEL_BLACKLIST_URL}")

string(REPLACE ";" "\", \"" TARVEL_STUN_SERVERS_LIST "${TARVEL_STUN_SERVERS}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${PROJECT_BINARY_DIR}/generated/tarvel/build_settings.hpp @ONLY)
