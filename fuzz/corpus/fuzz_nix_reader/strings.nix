[ "a\nb" "\r\t" "\q" "\\" "\"" "\$" "${x}" "multi
line" "café 😀" ]