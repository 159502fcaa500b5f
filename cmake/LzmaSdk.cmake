# Debian's lzma-dev ships the LZMA SDK as sources. It has no multithreaded
# match finder, so it is built single-threaded (_7ZIP_ST).
add_library(lzmasdk STATIC
  /usr/include/lzma/LzFind.c
  /usr/include/lzma/LzmaDec.c
  /usr/include/lzma/LzmaEnc.c)
target_compile_definitions(lzmasdk PUBLIC _7ZIP_ST)
target_include_directories(lzmasdk SYSTEM PUBLIC /usr/include/lzma)
set_target_properties(lzmasdk PROPERTIES C_STANDARD 99)
