# Additions to the web server's library (zelkor_web, made from src/web like
# every folder's): OpenSSL's digest for the websocket handshake, and the
# page's files embedded at build time (the template and web/app.* from the
# source tree, xterm.js and its addons from web/node_modules, installed by
# npm from web/package-lock.json).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

set(ZELKOR_WEB_SRC ${CMAKE_SOURCE_DIR}/web)
set(ZELKOR_WEB_MODULES ${ZELKOR_WEB_SRC}/node_modules)
if(NOT EXISTS ${ZELKOR_WEB_MODULES}/@xterm/xterm/lib/xterm.js)
  # scripts/setup.sh installs them; a tree that has not run it yet gets them here.
  find_program(ZELKOR_NPM npm)
  if(NOT ZELKOR_NPM)
    message(FATAL_ERROR "web/node_modules is missing and npm is not installed: run ./scripts/setup.sh")
  endif()
  message(STATUS "Installing the page's browser assets: npm ci in web/")
  execute_process(COMMAND ${ZELKOR_NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${ZELKOR_WEB_SRC}
                  RESULT_VARIABLE npm_result)
  if(NOT npm_result EQUAL 0)
    message(FATAL_ERROR "npm ci in web/ failed: run ./scripts/setup.sh")
  endif()
endif()

find_path(ZELKOR_FONT_DIR DejaVuSansMono.ttf PATHS /usr/share/fonts/truetype/dejavu REQUIRED)
find_file(ZELKOR_FONT_LICENSE copyright PATHS /usr/share/doc/fonts-dejavu-core REQUIRED NO_DEFAULT_PATH)

set(zelkor_web_assets
  xterm.js=${ZELKOR_WEB_MODULES}/@xterm/xterm/lib/xterm.js
  xterm.css=${ZELKOR_WEB_MODULES}/@xterm/xterm/css/xterm.css
  addon-fit.js=${ZELKOR_WEB_MODULES}/@xterm/addon-fit/lib/addon-fit.js
  addon-web-links.js=${ZELKOR_WEB_MODULES}/@xterm/addon-web-links/lib/addon-web-links.js
  addon-clipboard.js=${ZELKOR_WEB_MODULES}/@xterm/addon-clipboard/lib/addon-clipboard.js
  addon-webgl.js=${ZELKOR_WEB_MODULES}/@xterm/addon-webgl/lib/addon-webgl.js
  # One monospace font for every browser, from Debian's fonts-dejavu-core:
  # box drawing, blocks and the symbols the application draws.
  DejaVuSansMono.ttf=${ZELKOR_FONT_DIR}/DejaVuSansMono.ttf
  DejaVuSansMono-Bold.ttf=${ZELKOR_FONT_DIR}/DejaVuSansMono-Bold.ttf
  app.js=${ZELKOR_WEB_SRC}/app.js
  app.css=${ZELKOR_WEB_SRC}/app.css
  # The licences of the code the page is given travel with it.
  LICENSE-xterm.txt=${ZELKOR_WEB_MODULES}/@xterm/xterm/LICENSE
  LICENSE-addon-fit.txt=${ZELKOR_WEB_MODULES}/@xterm/addon-fit/LICENSE
  LICENSE-addon-web-links.txt=${ZELKOR_WEB_MODULES}/@xterm/addon-web-links/LICENSE
  LICENSE-addon-clipboard.txt=${ZELKOR_WEB_MODULES}/@xterm/addon-clipboard/LICENSE
  LICENSE-addon-webgl.txt=${ZELKOR_WEB_MODULES}/@xterm/addon-webgl/LICENSE
  LICENSE-dejavu.txt=${ZELKOR_FONT_LICENSE}
  LICENSE-js-base64.txt=${ZELKOR_WEB_MODULES}/js-base64/LICENSE.md)
set(zelkor_web_asset_files ${ZELKOR_WEB_SRC}/app_index.html)
foreach(a ${zelkor_web_assets})
  string(REGEX REPLACE "^[^=]*=" "" f ${a})
  list(APPEND zelkor_web_asset_files ${f})
endforeach()

# The generator runs on the build machine, uninstrumented.
find_package(ZLIB REQUIRED)
add_executable(zelkor_web_embed ${ZELKOR_WEB_SRC}/tools/embed_assets.cpp)
target_link_libraries(zelkor_web_embed PRIVATE ZLIB::ZLIB)
set_target_properties(zelkor_web_embed PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
set(zelkor_web_generated ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)
add_custom_command(OUTPUT ${zelkor_web_generated}
  COMMAND zelkor_web_embed ${zelkor_web_generated} ${ZELKOR_WEB_SRC}/app_index.html ${zelkor_web_assets}
  DEPENDS zelkor_web_embed ${zelkor_web_asset_files}
  COMMENT "Embedding the web page's files")

target_sources(zelkor_web PRIVATE ${zelkor_web_generated})
target_link_libraries(zelkor_web PRIVATE OpenSSL::Crypto)
