# Tests of the deflate library; the system zlib is linked only as a peer to compare with.
find_package(ZLIB REQUIRED)
file(GLOB quorin_test_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/buffer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/checksum_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base64_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/libz_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inflate_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decode_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deflate_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compress_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deflux_test.cpp)
add_executable(quorin_test ${quorin_test_sources})
target_link_libraries(quorin_test PRIVATE quorin ZLIB::ZLIB GTest::gtest_main)
target_compile_definitions(quorin_test PRIVATE KORVEX_TEST_DATA_DIR="${KORVEX_TEST_DATA_DIR}")
gtest_discover_tests(quorin_test DISCOVERY_TIMEOUT 60)

# Libraries the system-zlib loader must refuse.
add_library(quorin_fake_libz_v2 MODULE ${CMAKE_CURRENT_LIST_DIR}/libz_fake.cpp)
target_compile_definitions(quorin_fake_libz_v2 PRIVATE FAKE_VERSION="2.0.0")
add_library(quorin_fake_libz_noprime MODULE ${CMAKE_CURRENT_LIST_DIR}/libz_fake.cpp)
target_compile_definitions(quorin_fake_libz_noprime PRIVATE FAKE_VERSION="1.2.13" FAKE_NO_PRIME)
add_dependencies(quorin_test quorin_fake_libz_v2 quorin_fake_libz_noprime)
target_compile_definitions(quorin_test PRIVATE
  QUORIN_FAKE_LIBZ_V2="$<TARGET_FILE:quorin_fake_libz_v2>"
  QUORIN_FAKE_LIBZ_NOPRIME="$<TARGET_FILE:quorin_fake_libz_noprime>")
