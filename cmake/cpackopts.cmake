# Read by cpack once per generator: the .deb installs under /usr, the
# .tar.gz unpacks to krel-VERSION-Linux/{bin,include,lib,share}.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
endif()
