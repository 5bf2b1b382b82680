# Run by CPack on its staging tree before it makes the .deb: man pages compressed as Debian's
# policy asks (gzip -9, no time stamp), and the package's changelog and copyright file in
# /usr/share/doc/dovrel. The variables come from CPackConfig.cmake (cmake/package.cmake).
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man*/*")
find_program(GZIP gzip REQUIRED)
foreach(page IN LISTS pages)
  if(NOT page MATCHES "\\.gz$")
    execute_process(COMMAND ${GZIP} -9nf ${page} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip failed on ${page}")
    endif()
  endif()
endforeach()

file(GLOB share_dirs LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/share")
if(NOT share_dirs)
  message(FATAL_ERROR "no usr/share in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(share IN LISTS share_dirs)
  set(doc ${share}/doc/${CPACK_PACKAGE_NAME})
  file(MAKE_DIRECTORY ${doc})
  file(COPY_FILE ${CPACK_DOVREL_COPYRIGHT} ${doc}/copyright)
  file(COPY_FILE ${CPACK_DOVREL_CHANGELOG} ${doc}/changelog)
  execute_process(COMMAND ${GZIP} -9nf ${doc}/changelog RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${doc}/changelog")
  endif()
  file(CHMOD ${doc}/copyright ${doc}/changelog.gz PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
       WORLD_READ)
endforeach()
