# The store tests' byte-by-byte zip maker; the store benchmark uses it too, with or without the
# tests.
include_guard(GLOBAL)
find_package(ZLIB REQUIRED)
add_library(tarvel_test_zip STATIC ${CMAKE_CURRENT_LIST_DIR}/zip_maker.cpp)
target_include_directories(tarvel_test_zip PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tarvel_test_zip PUBLIC ZLIB::ZLIB PRIVATE tarvel_warnings)
