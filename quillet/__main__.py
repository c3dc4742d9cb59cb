import sys

from quillet.cli import main

sys.exit(main())
