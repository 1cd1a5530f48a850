import json, platform, rdkit; print(json.dumps({"python": platform.python_version(), "rdkit": rdkit.__version__}))
