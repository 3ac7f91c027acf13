# line comment
/* block
 comment */
