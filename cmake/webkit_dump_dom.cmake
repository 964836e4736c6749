# A fixture of the browser end-to-end tests: a WebKitGTK web view that prints the
# document an address ends with (tests/fixtures/browser/webkit_dump_dom.cc). After
# shell.cmake, which finds GTK and WebKitGTK.
if(LOOMWISE_TESTS AND LOOMWISE_SHELL)
  add_executable(webkit_dump_dom ${CMAKE_SOURCE_DIR}/tests/fixtures/browser/webkit_dump_dom.cc)
  target_link_libraries(webkit_dump_dom PRIVATE PkgConfig::GTK)
endif()
