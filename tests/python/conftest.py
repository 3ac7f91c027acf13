"""Fixtures shared by the test modules; plain helpers are in helpers.py."""

from __future__ import annotations

import pytest

from helpers import CODECS, Codec


@pytest.fixture(params=list(CODECS), ids=list(CODECS))
def codec(request) -> Codec:
    """Each codec in turn; a test taking some of them names them through indirect parametrisation."""
    return CODECS[request.param]
