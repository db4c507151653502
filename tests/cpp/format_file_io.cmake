# The file I/O suite watches, and can fail, the flushes and the rename of the atomic write and
# the read of a whole file: the linker routes the library's calls to fsync, rename and fread
# through the test's own wrappers.
if(TARGET format_file_io_test)
  target_link_options(format_file_io_test PRIVATE "LINKER:--wrap=fsync,--wrap=rename,--wrap=fread,--wrap=open")
endif()
