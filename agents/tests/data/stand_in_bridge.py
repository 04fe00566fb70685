# A stand-in for the outside compiler bridge: answers every source with the program stored in
# the file named by STAND_IN_PROGRAM, refuses a source that holds "= ;", and can misbehave on
# request (STAND_IN_MODE: "garbage", "silent", "sleep").
import json, os, sys, time

request = json.loads(sys.stdin.read())
mode = os.environ.get("STAND_IN_MODE", "")
if mode == "garbage":
    print("this is not json")
elif mode == "silent":
    sys.stderr.write("bridge crashed")
elif mode == "sleep":
    time.sleep(30)
elif "= ;" in request["source"]:
    print(json.dumps({"ok": False, "error_type": "ParseError", "error": "expected a literal"}))
else:
    with open(os.environ["STAND_IN_PROGRAM"]) as f:
        print(json.dumps({"ok": True, "program": json.load(f)}))
