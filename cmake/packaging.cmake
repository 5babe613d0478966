# Debian packages: the program in /usr/bin, the page in
# /usr/share/reward-node/web/dist, a systemd unit and /etc/default/reward-node.
# Installed as a Debian package would lay it out.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "" FORCE)
endif()
include(GNUInstallDirs)
install(TARGETS reward-node RUNTIME DESTINATION bin COMPONENT node)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/dist DESTINATION share/reward-node/web COMPONENT node)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/reward-node.service DESTINATION lib/systemd/system COMPONENT node)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/reward-node.default DESTINATION /etc/default RENAME reward-node COMPONENT node)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/reward-node COMPONENT node)
# The program's bill of materials, which scripts/dist writes into the build
# folder.
install(FILES ${CMAKE_BINARY_DIR}/reward-node.spdx.json DESTINATION share/doc/reward-node COMPONENT node OPTIONAL)

set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL node)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_NAME reward-node)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "reward-node maintainers <maintainers@reward-node.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "claims rewards for a wallet address and serves a local status page")
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
if(REWARD_NODE_STATIC)
  # The program carries every library it uses, the C library included.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libssl3, libsqlite3-0 (>= 3.40), zlib1g, adduser")
endif()
if(CMAKE_CROSSCOMPILING AND RN_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${RN_ARCH})
elseif(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
  ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
