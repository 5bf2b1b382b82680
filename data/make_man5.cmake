# Turns the score language guide (Markdown) into a man page: go-md2man does the conversion; the
# first line asks man to run tbl, which the page's tables need.
#   cmake -DGO_MD2MAN=... -DIN=guide.md -DOUT=dovrel.5 -P make_man5.cmake
execute_process(COMMAND ${GO_MD2MAN} -in ${IN} OUTPUT_VARIABLE page RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "go-md2man failed on ${IN}")
endif()
file(WRITE ${OUT}.tmp "'\\\" t\n${page}")
file(RENAME ${OUT}.tmp ${OUT})
