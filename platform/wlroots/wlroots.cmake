# wlroots desktops (sway and others): screen capture through the screencopy
# protocol and input through virtual pointer and keyboard devices. The
# protocol code is generated with wayland-scanner from protocol XML files:
# screencopy and virtual pointer from Debian's librust-wayland-protocols-dev
# (read at build time, not copied), the virtual keyboard from this folder,
# the output layout from Debian's wayland-protocols.
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET GLOBAL wayland-client)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET GLOBAL xkbcommon)
pkg_get_variable(WAYLAND_SCANNER_PATH wayland-scanner wayland_scanner)
find_program(WAYLAND_SCANNER NAMES wayland-scanner HINTS ${WAYLAND_SCANNER_PATH} REQUIRED)

file(GLOB QM_WLR_PROTOCOL_DIRS /usr/share/cargo/registry/wayland-protocols-*/wlr-protocols/unstable)
find_path(QM_WLR_PROTOCOL_DIR wlr-screencopy-unstable-v1.xml HINTS ${QM_WLR_PROTOCOL_DIRS} REQUIRED
          DOC "folder holding wlr-screencopy-unstable-v1.xml and wlr-virtual-pointer-unstable-v1.xml")

# qm_wayland_protocol(target xml): adds the client header and glue code of
# the protocol in `xml` to `target`; the header is included as
# "<name>-client-protocol.h".
function(qm_wayland_protocol target xml)
  set(QM_WAYLAND_GENERATED ${CMAKE_BINARY_DIR}/wayland-protocols)
  get_filename_component(name ${xml} NAME_WE)
  set(header ${QM_WAYLAND_GENERATED}/${name}-client-protocol.h)
  set(code ${QM_WAYLAND_GENERATED}/${name}-protocol.c)
  add_custom_command(OUTPUT ${header} ${code}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${QM_WAYLAND_GENERATED}
                     COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${header}
                     COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${code}
                     DEPENDS ${xml} VERBATIM)
  target_sources(${target} PRIVATE ${header} ${code})
  target_include_directories(${target} PUBLIC ${QM_WAYLAND_GENERATED})
endfunction()


add_library(qm_wlroots STATIC wlroots/connection.cpp wlroots/capture.cpp wlroots/input.cpp wlroots/keymap.cpp)
qm_wayland_protocol(qm_wlroots ${QM_WLR_PROTOCOL_DIR}/wlr-screencopy-unstable-v1.xml)
qm_wayland_protocol(qm_wlroots ${QM_WLR_PROTOCOL_DIR}/wlr-virtual-pointer-unstable-v1.xml)
qm_wayland_protocol(qm_wlroots ${CMAKE_CURRENT_SOURCE_DIR}/wlroots/protocols/virtual-keyboard-unstable-v1.xml)
# Where each output stands in the desktop's layout (wl_output leaves it 0, 0).
pkg_get_variable(QM_WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
if(NOT QM_WAYLAND_PROTOCOLS_DIR)
  message(FATAL_ERROR "wayland-protocols is not installed (scripts/install-deps)")
endif()
qm_wayland_protocol(qm_wlroots ${QM_WAYLAND_PROTOCOLS_DIR}/unstable/xdg-output/xdg-output-unstable-v1.xml)
# The key-name vocabulary is the X11 backend's (X11 keysyms are xkb keysyms).
target_link_libraries(qm_wlroots PUBLIC PkgConfig::WAYLAND_CLIENT PkgConfig::XKBCOMMON Threads::Threads qm_x11_input)

# The choice between X11 and wlroots, made once at start. The X11 libraries
# keep their names for the code that links them; they now reach their
# factories through the choice.
add_library(qm_desktop_choice STATIC linux_backend.cpp)
target_link_libraries(qm_desktop_choice PUBLIC qm_wlroots qm_x11_input qm_x11_capture)
target_link_libraries(qm_x11_input PUBLIC qm_desktop_choice)
target_link_libraries(qm_x11_capture PUBLIC qm_desktop_choice)
