# A small project description, written as plain Nix data.
{
  name = "codec-tarn-demo";
  version = "1.4.2";
  release.date = "2026-12-15";
  release.stable = true;

  /* Build settings: dotted paths and nested sets merge into one table. */
  build = {
    jobs = 8;
    optimisation = 2;
    flags = [ "-O2" "-pipe" ];
  };
  build.timeout = 90.5;

  maintainers = [
    { name = "Ada"; github = "ada-l"; since = 2019; }
    { name = "Grace"; github = "ghopper"; since = 2021; }
  ];

  "dotted.key" = "quoted names stay one key";
  motd = ''
    Welcome to the demo.
    Interpolation-looking text like ''${HOME} stays text.
  '';
  ratios = [ 0.25 1.5e3 ];
  offset = -2;
}
