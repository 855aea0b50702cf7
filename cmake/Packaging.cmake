# Install rules and packages: a Debian package for the Linux build, a zip for
# the Windows build. Included at the end of the top-level CMakeLists.txt, once
# every program target exists.
set(TROVASK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

set(CPACK_PACKAGE_NAME trovask)
set(CPACK_PACKAGE_VENDOR "The Trovask project")
set(CPACK_PACKAGE_CONTACT "The Trovask project <maintainers@trovask.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "recodes UTF-8 text files to the ANSI code page")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")

if(WIN32)
  # The icon, the version and the manifest (themed controls, system DPI awareness).
  enable_language(RC)
  if(TARGET Trovask)
    set(rc ${TROVASK_PACKAGING_DIR}/windows/Trovask.rc)
    target_sources(Trovask PRIVATE ${rc})
    set_property(SOURCE ${rc} TARGET_DIRECTORY Trovask PROPERTY INCLUDE_DIRECTORIES ${TROVASK_PACKAGING_DIR}/icons
                 ${TROVASK_PACKAGING_DIR}/windows)
    set_property(SOURCE ${rc} TARGET_DIRECTORY Trovask PROPERTY COMPILE_DEFINITIONS
                 TROVASK_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
                 TROVASK_VERSION_MINOR=${PROJECT_VERSION_MINOR}
                 TROVASK_VERSION_PATCH=${PROJECT_VERSION_PATCH})
    set_property(SOURCE ${rc} TARGET_DIRECTORY Trovask PROPERTY OBJECT_DEPENDS ${TROVASK_PACKAGING_DIR}/icons/trovask.ico
                 ${TROVASK_PACKAGING_DIR}/windows/Trovask.manifest)
  endif()

  # One folder to unpack anywhere: both programs and the read-me.
  foreach(program Trovask trovask-cli)
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION .)
    endif()
  endforeach()
  install(FILES ${TROVASK_PACKAGING_DIR}/windows/README.txt DESTINATION .)
  # The programs are linked statically: the zip names Trovask's licence and
  # the licences of what they carry (CLI11, the MinGW-w64 runtime and GCC's
  # runtime libraries), in the words their packages give them.
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  set(notices ${PROJECT_BINARY_DIR}/packaging/THIRD-PARTY.txt)
  set(notice_sources
      "CLI11 (trovask-cli.exe)" /usr/share/doc/libcli11-dev/copyright
      "MinGW-w64 runtime and winpthreads" /usr/share/doc/mingw-w64-common/copyright
      "GCC runtime libraries (libgcc, libstdc++)" /usr/share/doc/gcc-mingw-w64-base/copyright)
  file(WRITE ${notices} "Trovask.exe and trovask-cli.exe carry code of the following libraries.\n")
  while(notice_sources)
    list(POP_FRONT notice_sources title source)
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "The licence of ${title} is not at ${source}")
    endif()
    file(READ ${source} text)
    file(APPEND ${notices} "\n==== ${title}\n\n${text}")
  endwhile()
  install(FILES ${notices} DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME trovask-${PROJECT_VERSION}-win32)
else()
  include(GNUInstallDirs)
  # What Debian's own builds add for every package: checked string and memory
  # calls, a read-only relocation table bound at start. Not with the
  # sanitizers, which bring their own checks.
  if(NOT TROVASK_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(release $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
    foreach(target trovask_core trovask_platform trovask_cli_options trovask_qtui trovask
                   trovask-cli)
      if(TARGET ${target})
        target_compile_definitions(${target} PRIVATE $<${release}:_FORTIFY_SOURCE=2>)
        target_compile_options(${target} PRIVATE $<${release}:-fno-ident>)
        target_link_options(${target} PRIVATE $<${release}:LINKER:-z,relro,-z,now>)
      endif()
    endforeach()
  endif()

  foreach(program trovask trovask-cli)
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
      # Stripping keeps the compilers' version notes, which Debian leaves out.
      if(CMAKE_OBJCOPY)
        install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
                      COMMAND_ERROR_IS_FATAL ANY)")
      endif()
    endif()
  endforeach()

  install(FILES ${TROVASK_PACKAGING_DIR}/linux/trovask.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  foreach(size 16 32 48 64 128 256)
    install(FILES ${TROVASK_PACKAGING_DIR}/icons/trovask-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME trovask.png)
  endforeach()
  install(FILES ${TROVASK_PACKAGING_DIR}/icons/trovask.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

  # Manual pages and the changelog compressed the way Debian wants them:
  # gzip -9 without a time stamp, so that two builds give the same bytes.
  find_program(TROVASK_GZIP gzip REQUIRED)
  set(compressed)
  foreach(page linux/trovask-cli.1 linux/trovask.1 linux/ru/trovask-cli.1 linux/ru/trovask.1
               linux/changelog)
    get_filename_component(name ${page} NAME)
    get_filename_component(folder ${page} DIRECTORY)
    string(REPLACE linux ${PROJECT_BINARY_DIR}/packaging folder ${folder})
    set(copy ${folder}/${name})
    add_custom_command(
      OUTPUT ${copy}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${TROVASK_PACKAGING_DIR}/${page} ${copy}
      COMMAND ${TROVASK_GZIP} -9nf ${copy}
      DEPENDS ${TROVASK_PACKAGING_DIR}/${page}
      COMMENT "Compressing ${name}"
      VERBATIM)
    list(APPEND compressed ${copy}.gz)
  endforeach()
  add_custom_target(trovask_compressed_docs ALL DEPENDS ${compressed})
  install(FILES ${PROJECT_BINARY_DIR}/packaging/trovask-cli.1.gz
          ${PROJECT_BINARY_DIR}/packaging/trovask.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # man -L ru trovask-cli
  install(FILES ${PROJECT_BINARY_DIR}/packaging/ru/trovask-cli.1.gz
          ${PROJECT_BINARY_DIR}/packaging/ru/trovask.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/ru/man1)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz
          ${TROVASK_PACKAGING_DIR}/linux/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Qt's own texts (the folder dialog's buttons) in the user's language; the
  # libraries' dependencies are added to it.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
  # The synopsis is the summary above; CPack indents these lines and turns
  # the empty one into the paragraph mark.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Trovask walks a folder tree and recodes every *.txt file, line by line,
from UTF-8 to the Windows code page of the user's language (Windows-1251
for Russian): a line that passes the UTF-8 test is converted, any other
line is kept. A file with a converted line is first backed up to
NAME.txt.bak and then replaced in one step, with CR LF after every line.

The package holds the window program trovask (Qt 6) and trovask-cli for
terminals and scripts, which can also undo a run from the backups.")
endif()

include(CPack)
