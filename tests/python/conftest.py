import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="session")
def core():
    import _weftkit_core

    return _weftkit_core


@pytest.fixture
def repo_root():
    return ROOT
