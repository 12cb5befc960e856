# cmake -DSOURCE=file -DDESTINATION=file -P CopyIfMissing.cmake
# Copies SOURCE to DESTINATION only when nothing is there yet: delivered files that the
# operator may have changed are never overwritten.
if(NOT EXISTS "${DESTINATION}" AND NOT IS_SYMLINK "${DESTINATION}")
    get_filename_component(folder "${DESTINATION}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(COPY_FILE "${SOURCE}" "${DESTINATION}")
endif()
