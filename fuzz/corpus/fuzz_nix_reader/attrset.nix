{
  version = 3;
  ratio = 0.5;
  enabled = true;
  tags = [ 1 2 ];
  empty = { };
  none = null;
  nested = {
    a = 1;
  };
}