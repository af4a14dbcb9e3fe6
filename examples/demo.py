"""A short tour of kirv on its sample data."""
import sys

import kirv

print(f"kirv {kirv.__version__}")
print("public names:", ", ".join(kirv.__all__))
print("modules:", ", ".join(sorted(name for name in sys.modules if name.startswith("kirv."))))
