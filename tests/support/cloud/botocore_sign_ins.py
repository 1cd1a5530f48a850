"""botocore (Debian's python3-botocore) resolving AWS sign-ins: the oracle
the control plane's credential chain is checked against.

argv[1] is JSON: {"resolve": [{"profile": NAME or null, "region": R}, ...]}.
The shared files, HOME, the CA bundle and the variables come from the
environment, as they would for any program using the SDK. Prints one JSON
array: per entry {"access_key": ...} or {"error": the exception's class}.
"""
import json
import sys

import botocore.session


def resolve(entry):
    try:
        session = botocore.session.Session(profile=entry["profile"]) if entry["profile"] else \
            botocore.session.Session()
        session.set_config_variable("region", entry["region"])
        credentials = session.get_credentials()
        if credentials is None:
            return {"error": "NoCredentials"}
        return {"access_key": credentials.get_frozen_credentials().access_key}
    except Exception as error:  # the class is what the test compares
        return {"error": type(error).__name__}


if __name__ == "__main__":
    spec = json.loads(sys.argv[1])
    print(json.dumps([resolve(entry) for entry in spec["resolve"]]))
