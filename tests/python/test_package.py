import importlib.metadata

import codec_tarn


def test_version_matches_installed_metadata():
    assert codec_tarn.__version__ == importlib.metadata.version("codec_tarn")


def test_installed_distribution_carries_the_license():
    dist = importlib.metadata.distribution("codec_tarn")
    assert dist.metadata["License-Expression"] == "MIT"
    licenses = [f for f in dist.files or [] if f.name == "LICENSE"]
    assert len(licenses) == 1
    assert licenses[0].read_text().startswith("MIT License")
