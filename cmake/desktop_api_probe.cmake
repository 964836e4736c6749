# A fixture of the desktop end-to-end test: a library preloaded into the program that
# adds a probe script to the injected API (tests/fixtures/desktop/api_probe.cc).
if(LOOMWISE_TESTS AND LOOMWISE_SHELL)
  add_library(desktop_api_probe MODULE ${CMAKE_SOURCE_DIR}/tests/fixtures/desktop/api_probe.cc)
  target_link_libraries(desktop_api_probe PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(desktop_api_probe PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
