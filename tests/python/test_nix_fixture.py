"""A maintainers-list-shaped document: hundreds of entries, quoted handles,
dotted paths, nested sets, lists of sets, indented strings and comments."""

import json
from pathlib import Path

import pytest

from codec_tarn import nix_ext

FIXTURES = Path(__file__).parent / "fixtures"
NIX = FIXTURES / "maintainers.nix"


@pytest.fixture(scope="module")
def expected():
    return json.loads((FIXTURES / "maintainers.json").read_text(encoding="utf-8"))


def ordered(value):
    # json.dumps keeps dict order, so equal texts mean equal data in equal order.
    return json.dumps(value, ensure_ascii=False)


def test_load_matches_the_data_the_text_was_written_from(expected):
    result = nix_ext.load(str(NIX))
    assert len(result) == 320
    assert ordered(result) == ordered(expected)


def test_loads_of_the_text_equals_load(expected):
    assert nix_ext.loads(NIX.read_text(encoding="utf-8")) == nix_ext.load(str(NIX))


def test_spot_checks():
    result = nix_ext.load(str(NIX))
    first = result["0x4243ED0"]  # a quoted handle that is no identifier
    assert first["keys"] == [{"fingerprint": "B7DE C1D7 DD70 5E6A 55AC 0463 3B4A B375 AD91 4DE4"}]
    assert first["social"] == {"mastodon": "@zo\u00eb@social.example", "verified": True}
    assert first["bio"] == "Maintains the Kowalski packages.\nTimezone: UTC+0\n"
    dotted = result["tom\u00e1\u01612.dev"]  # written field by field as dotted paths
    assert list(dotted) == ["email", "name", "github", "githubId"]
    assert result["kasia3'"]["githubId"] == 111421367


@pytest.mark.parametrize("options", [{}, {"indent": 4, "inline_lists": False}, {"inline_arrays": False, "max_inline": 0}])
def test_fixture_round_trips(options):
    data = nix_ext.load(str(NIX))
    assert ordered(nix_ext.loads(nix_ext.dumps(data, **options))) == ordered(data)
