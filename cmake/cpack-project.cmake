# Read by cpack after CPackConfig.cmake. The Debian generator puts
# CPACK_PACKAGE_DESCRIPTION_SUMMARY before every component's description
# unless it is the default one; each description in packaging.cmake begins
# with its own summary line, so the common one is declared the default.
# .ci/deb-check fails if the two packages' summaries come out the same.
set(CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
