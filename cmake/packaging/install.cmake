# What an installed Kivo consists of on Linux, as `cmake --install` lays it out under the prefix
# (the Debian package stages it with prefix /usr; scripts/package-deb.sh adds the package's own
# files). Everything is in the component "kivo", so the tests and tools are never installed.
#
#   bin/kivo-desktop                          the application, the interface embedded
#   lib/kivo/kivo-vpn-helper                  the root service (KIVO_RESOURCE_DIR)
#   lib/kivo/sing-box                         the core the helper runs, found there first
#   lib/kivo/route-preset/                    the preset data the rule-set copies come from
#   lib/kivo/install-vpn-helper.sh            what Settings → Install helper runs (--shipped)
#   lib/systemd/system/kivo-vpn-helper.service
#   share/applications/dev.kivo.desktop.desktop
#   share/icons/hicolor/<size>/apps/dev.kivo.desktop.{png,svg}
#   share/man/man1/kivo-desktop.1
#   share/bash-completion/completions/kivo-desktop
include(GNUInstallDirs)

set(KIVO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/linux)
# The sing-box that `make sing-box` builds for this machine.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(KIVO_SINGBOX_TRIPLE aarch64-unknown-linux-gnu)
else()
  set(KIVO_SINGBOX_TRIPLE ${CMAKE_SYSTEM_PROCESSOR}-unknown-linux-gnu)
endif()
set(KIVO_SINGBOX_BINARY "${PROJECT_SOURCE_DIR}/app/binaries/sing-box-${KIVO_SINGBOX_TRIPLE}"
  CACHE FILEPATH "The sing-box executable an installation ships")

# The programs look for their resources at KIVO_RESOURCE_DIR, compiled in (/usr/lib/kivo): an
# installation works with the prefix /usr only.
set(kivo_lib_dir lib/kivo)
set(kivo_exec_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(TARGET kivo-desktop)
  install(TARGETS kivo-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kivo)
endif()
install(TARGETS kivo-vpn-helper RUNTIME DESTINATION ${kivo_lib_dir} COMPONENT kivo)
# A prebuilt, already stripped Go program: installed as a file, renamed to what the app looks for.
install(PROGRAMS ${KIVO_SINGBOX_BINARY} DESTINATION ${kivo_lib_dir} RENAME sing-box COMPONENT kivo)
# Settings → Install helper runs it through pkexec on the files above: an installed Kivo never
# needs its checkout.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/linux/install-vpn-helper.sh DESTINATION ${kivo_lib_dir} COMPONENT kivo)

# The route-preset data, as `make presets` copies it for a development checkout: the loader's
# files and the shipped rule sets, not their sources.
set(kivo_presets ${PROJECT_SOURCE_DIR}/ui/route-preset)
install(FILES ${kivo_presets}/locales.json ${kivo_presets}/rule-sets.json
  DESTINATION ${kivo_lib_dir}/route-preset COMPONENT kivo)
install(DIRECTORY ${kivo_presets}/domain-lists ${kivo_presets}/rule-sets
  DESTINATION ${kivo_lib_dir}/route-preset COMPONENT kivo
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS ${kivo_exec_perms})

install(FILES ${KIVO_PACKAGING_DIR}/kivo-vpn-helper.service DESTINATION lib/systemd/system COMPONENT kivo)
install(FILES ${KIVO_PACKAGING_DIR}/dev.kivo.desktop.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT kivo)
install(FILES ${KIVO_PACKAGING_DIR}/kivo-desktop.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT kivo)
install(FILES ${KIVO_PACKAGING_DIR}/completion/kivo-desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT kivo)

# The icon under the application's id, in every rendered size and as the scalable original.
foreach(size 16 32 48 64 128 256 512)
  install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/kivo-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ${KIVO_IDENTIFIER}.png COMPONENT kivo)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/kivo.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME ${KIVO_IDENTIFIER}.svg COMPONENT kivo)
