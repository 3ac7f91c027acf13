"""``python -m codec_tarn``: the command-line converter."""

import sys

from codec_tarn.cli import main

sys.exit(main())
