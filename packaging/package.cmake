# The Debian package made by `make package` (cpack -G DEB), installed under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere-host)
set(CPACK_PACKAGE_VENDOR "Quillmere")
set(CPACK_PACKAGE_CONTACT "Quillmere Host maintainers <maintainers@users.noreply.c-seed-3e30f3b6.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "classroom board host for a teacher's tablet and students' live view")
set(CPACK_PACKAGE_DESCRIPTION "Runs on the computer that drives a classroom's interactive board. The
teacher's tablet app moves and clicks the board's pointer, types text and
keys, sends files that open on the board and opens pages in the board's
browser, and students watch the board live in their phone's browser. A hub
page shows two QR codes to connect with. Needs TCP port 5555 and UDP port
5556 open to the classroom network.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries are found by dpkg-shlibdeps; the rest are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "firefox-esr | chromium | www-browser")
# cpack (and `make install`) installs what is built without building the
# whole tree first; `make package` builds the program and these files itself.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
