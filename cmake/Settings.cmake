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

string(REPLACE ";" "\", \"" TARVEL_STUN_SERVERS_LIST "${TARVEL_STUN_SERVERS}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${PROJECT_BINARY_DIR}/generated/tarvel/build_settings.hpp @ONLY)
