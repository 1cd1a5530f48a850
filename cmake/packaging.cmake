# What `cmake --install` lays out and what `make package` (CPack) turns into
# a Debian package:
#
#   bin/quvela-desktop
#   lib/quvela-desktop/quvela-control-plane      found by the shell beside its
#   lib/quvela-desktop/resources/                 own ../lib/quvela-desktop
#   lib/quvela-desktop/job-image/quvela-cloud-entrypoint, quvela-pvc-transfer
#                                                 (static, for users' job images)
#   share/applications/quvela-desktop.desktop
#   share/icons/hicolor/{32x32,128x128,256x256}/apps/quvela-desktop.png
#   share/doc/quvela-desktop/copyright, changelog.gz
#
# Include after the programs' targets exist.

include(GNUInstallDirs)

set(QUVELA_PACKAGE_NAME "quvela-desktop")
set(QUVELA_PACKAGE_LIB_DIR "lib/${QUVELA_PACKAGE_NAME}")

install(TARGETS quvela-desktop RUNTIME DESTINATION bin)
install(TARGETS quvela-control-plane RUNTIME DESTINATION "${QUVELA_PACKAGE_LIB_DIR}")
# The resource root the build made (resources/ and the rendered placeholder
# scripts): what bundles copy and the control plane hands to python3.
install(DIRECTORY "${QUVELA_RESOURCE_DIR}/" DESTINATION "${QUVELA_PACKAGE_LIB_DIR}/resources"
  USE_SOURCE_PERMISSIONS
  PATTERN "__pycache__" EXCLUDE
  PATTERN "*.pyc" EXCLUDE)
install(TARGETS quvela-cloud-entrypoint quvela-pvc-transfer RUNTIME DESTINATION "${QUVELA_PACKAGE_LIB_DIR}/job-image")

install(FILES "${CMAKE_SOURCE_DIR}/icons/32x32.png" DESTINATION share/icons/hicolor/32x32/apps
  RENAME "${QUVELA_PACKAGE_NAME}.png")
install(FILES "${CMAKE_SOURCE_DIR}/icons/128x128.png" DESTINATION share/icons/hicolor/128x128/apps
  RENAME "${QUVELA_PACKAGE_NAME}.png")
install(FILES "${CMAKE_SOURCE_DIR}/icons/128x128@2x.png" DESTINATION share/icons/hicolor/256x256/apps
  RENAME "${QUVELA_PACKAGE_NAME}.png")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/quvela-desktop.desktop" DESTINATION share/applications)

# Debian wants the licence and a compressed changelog in the package's
# documentation folder; gzip -n keeps the bytes independent of the time.
set(QUVELA_CHANGELOG_GZ "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(
  OUTPUT "${QUVELA_CHANGELOG_GZ}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/packaging"
  COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh "${CMAKE_SOURCE_DIR}/packaging/changelog"
          "${QUVELA_CHANGELOG_GZ}"
  DEPENDS "${CMAKE_SOURCE_DIR}/packaging/changelog"
  COMMENT "Compressing the package's changelog"
  VERBATIM)
add_custom_target(quvela_package_docs ALL DEPENDS "${QUVELA_CHANGELOG_GZ}")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/copyright" "${QUVELA_CHANGELOG_GZ}"
  DESTINATION "share/doc/${QUVELA_PACKAGE_NAME}")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/lintian-overrides"
  DESTINATION share/lintian/overrides RENAME "${QUVELA_PACKAGE_NAME}")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${QUVELA_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Quvela")
set(CPACK_PACKAGE_CONTACT "Quvela developers <developers@quvela.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "science")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The synopsis, then the extended description: CPack indents each further
# line itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Native desktop shell for the Quvela molecular simulation platform\nDraw or import molecules, run workflows from a fixed catalogue (protein\nmolecular dynamics, docking, screening, structure prediction and more) on\nthis computer, an SSH workstation, a batch scheduler or a cloud batch\nservice, follow each run's events and download its verified results.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The control plane starts python3 for every workflow and for its chemistry
# service; ssh and rsync reach remote targets.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
# The scientific engines the workflow scripts drive on this computer.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "openssh-client, rsync, python3-numpy, python3-rdkit, gromacs, python3-simtk, libopenmm-plugins, python3-pdbfixer, python3-mdanalysis, python3-matplotlib, xtb, python3-ase, autodock-vina, openbabel")
include(CPack)
