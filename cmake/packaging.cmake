# Installed layout: PREFIX/bin/halvane-local, and PREFIX/share/halvane-local
# with the bridge's sources (its package files and script; `npm ci` adds the
# library), the private Node.js runtime's package files, the examples and the
# documentation. `make deb` packs the same files for /usr.
include(GNUInstallDirs)
set(HALVANE_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/halvane-local)
install(TARGETS halvane-local RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES bridge/package.json bridge/package-lock.json bridge/halvane-bridge.js
        DESTINATION ${HALVANE_SHARE_DIR}/bridge)
install(FILES node-runtime/package.json node-runtime/package-lock.json
        DESTINATION ${HALVANE_SHARE_DIR}/node-runtime)
install(DIRECTORY examples/ DESTINATION ${HALVANE_SHARE_DIR}/examples)
install(DIRECTORY docs/ DESTINATION ${HALVANE_SHARE_DIR}/docs)
install(FILES README.md DESTINATION ${HALVANE_SHARE_DIR}/docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvane-local)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "halvane-local maintainers <halvane-local@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local workbench and runtime for low-frequency crypto strategies")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The shared libraries the program links, found by dpkg-shlibdeps, and those
# it opens when a command needs them (common/lazy_library.h), which it cannot see.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libzip4, libsecret-1-0, libssl3")
# Live trading is optional: Node.js and npm install and run the exchange client
# library, and the credential store speaks to a Secret Service.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nodejs, npm")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
