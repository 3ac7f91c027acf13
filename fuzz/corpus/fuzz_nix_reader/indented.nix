{ s = ''
  hello
    world ''$ ''' ''\n
  ''; }