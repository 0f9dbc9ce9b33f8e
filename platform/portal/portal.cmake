# Wayland desktops without the wlroots protocols (GNOME and others): screen
# capture and input through the desktop portal, found on the session bus with
# sd-bus (libsystemd), with the frames over PipeWire.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET GLOBAL libsystemd)
pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET GLOBAL libpipewire-0.3)

add_library(qm_portal STATIC portal/bus.cpp portal/frame_stream.cpp portal/video_params.c portal/session.cpp
                             portal/capture.cpp portal/input.cpp)
# SPA's parameter macros use compound literals, which C++ lacks: they stay in
# the one C file, video_params.c.
# The key-name vocabulary is the X11 backend's (keysyms are X11 keysyms).
target_link_libraries(qm_portal PUBLIC PkgConfig::LIBSYSTEMD PkgConfig::PIPEWIRE Threads::Threads qm_x11_input)

# The choice of backend at start (platform/linux_backend.cpp) reaches the
# portal's factories too.
target_link_libraries(qm_desktop_choice PUBLIC qm_portal)
