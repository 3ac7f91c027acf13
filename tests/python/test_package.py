import importlib.metadata

import codec_tarn


def test_version_matches_installed_metadata():
    assert codec_tarn.__version__ == importlib.metadata.version("codec_tarn")
