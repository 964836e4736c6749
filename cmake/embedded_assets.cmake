# Build-time tools that draw the logo and icons and compile the loader page into the
# program.
add_executable(draw_icons tools/draw_icons.cc src/app/mark.cc src/base/png.cc)
target_include_directories(draw_icons PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(draw_icons PRIVATE ZLIB::ZLIB)

add_executable(embed_assets tools/embed_assets.cc)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)

set(LOOMWISE_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(LOADER_OUT ${CMAKE_BINARY_DIR}/loader)
set(GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(ICON_FILES ${LOOMWISE_ICON_DIR}/32x32.png ${LOOMWISE_ICON_DIR}/128x128.png
    ${LOOMWISE_ICON_DIR}/128x128@2x.png ${LOOMWISE_ICON_DIR}/icon.icns ${LOOMWISE_ICON_DIR}/icon.ico)
add_custom_command(
  OUTPUT ${LOADER_OUT}/logo.png ${ICON_FILES}
  COMMAND draw_icons ${LOADER_OUT} ${LOOMWISE_ICON_DIR}
  DEPENDS draw_icons
  COMMENT "Drawing the logo and icons")
add_custom_command(
  OUTPUT ${GENERATED_DIR}/loader_assets.cc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${GENERATED_DIR}
  COMMAND embed_assets ${GENERATED_DIR}/loader_assets.cc LOADER_ASSETS
          /index.html=${CMAKE_SOURCE_DIR}/loader/index.html
          /assets/index-Ckt8EUGP.css=${CMAKE_SOURCE_DIR}/loader/assets/index-Ckt8EUGP.css
          /logo.png=${LOADER_OUT}/logo.png
  DEPENDS embed_assets ${CMAKE_SOURCE_DIR}/loader/index.html
          ${CMAKE_SOURCE_DIR}/loader/assets/index-Ckt8EUGP.css ${LOADER_OUT}/logo.png
  COMMENT "Compressing the loader page into the program")
add_custom_command(
  OUTPUT ${GENERATED_DIR}/app_icon.cc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${GENERATED_DIR}
  COMMAND embed_assets ${GENERATED_DIR}/app_icon.cc APP_ICON --raw icon-32512=${LOOMWISE_ICON_DIR}/128x128@2x.png
  DEPENDS embed_assets ${LOOMWISE_ICON_DIR}/128x128@2x.png
  COMMENT "Compiling the application icon into the program")
target_sources(loomwise_core PRIVATE ${GENERATED_DIR}/loader_assets.cc ${GENERATED_DIR}/app_icon.cc)

# The Minisign public key that verifies update packages: a setting of the build.
set(LOOMWISE_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUVDOTIxMDNEOUI2MUVENwpSV1RYSHJiWkF5SEpycU1KRzJJRWxRUVhnMkNTV1pUWU9xV2c5TEJwV09Sa2dYOGVSMjRjUlpOWAo="
    CACHE STRING "Base64 of the Minisign public-key file of the update feed")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/app/app_context.cc PROPERTIES
  COMPILE_DEFINITIONS "LOOMWISE_UPDATE_PUBKEY=\"${LOOMWISE_UPDATE_PUBKEY}\"")

# The program's own source tree and the build's package directory inside it, for the
# development fallbacks of start-up: "../notebook-kernel/kernel.py" and
# "../../shell/dist-desktop", joined onto src/app, both stay inside the checkout.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/app/startup.cc PROPERTIES
  COMPILE_DEFINITIONS "LOOMWISE_SOURCE_TREE=\"${CMAKE_SOURCE_DIR}\";LOOMWISE_BUILD_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}/src/app\"")
