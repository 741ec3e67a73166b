# zuv_operations(HEADER OUT): the names of the operations that HEADER declares with ZUV_API, in the
# order of the header. Used by the configure-time check of a maker's library and by the check of
# libzuv's exported symbols, so that both follow the header.
function(zuv_operations header out)
  file(READ ${header} text)
  string(REGEX MATCHALL "ZUV_API[^;(]*[ *]zuv_[a-z_]+\\(" declarations "${text}")
  list(TRANSFORM declarations REPLACE ".*[ *](zuv_[a-z_]+)\\($" "\\1")
  set(${out} ${declarations} PARENT_SCOPE)
endfunction()
