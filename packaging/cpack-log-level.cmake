# Read by CPack before it builds the packages (CPACK_PROJECT_CONFIG_FILE).
#
# CPack's Debian generator says "CPACK_DEBIAN_PACKAGE_DEPENDS not set, the
# package will have no dependencies." at STATUS level for every package
# without a Depends field. zr4-dido is one by design (ZR4_DIDO and vboard are
# statically linked), so the line only alarms; its other STATUS line (no
# dpkg to ask for the architecture) cannot come up, as the architecture is
# set. The packaging tests check every package's Depends field instead.
set(CMAKE_MESSAGE_LOG_LEVEL NOTICE)
