# The desktop program on GTK 3 + WebKitGTK 4.1. Without the shell (sanitizer builds),
# `loomwise` is the headless control server.
if(LOOMWISE_SHELL)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  file(GLOB SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cc)
  list(FILTER SHELL_SOURCES EXCLUDE REGEX "_test\\.cc$")
  add_executable(loomwise src/main.cc ${SHELL_SOURCES})
  target_compile_definitions(loomwise PRIVATE LOOMWISE_HAVE_SHELL=1)
  target_link_libraries(loomwise PRIVATE loomwise_core PkgConfig::GTK)
  # Shipped beside the program: the engine is installed there by scripts/install-engine.
endif()
