"""ctest's entry to the module's tests: pytest on this folder, or status 77
(skipped) when this python3 has no pytest (Debian python3-pytest)."""

import sys
from pathlib import Path

try:
    import pytest
except ImportError:
    print(f"skipped: {sys.executable} cannot import pytest (Debian package python3-pytest)")
    sys.exit(77)

sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", str(Path(__file__).parent), *sys.argv[1:]]))
