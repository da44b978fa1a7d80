"""A PostToolUse hook for the probe case: answers through one output channel
(argv[1]) with a mark that names the channel and the tool, so the case can
see which channels reach the model's next request."""

import json
import sys

channel = sys.argv[1]
tool = json.loads(sys.stdin.read() or "{}").get("tool_name", "none")
mark = f"PROBE-{channel}-{tool}"
if channel == "context":
    print(json.dumps({"hookSpecificOutput": {"hookEventName": "PostToolUse", "additionalContext": mark}}))
elif channel == "stdout":
    print(mark)
elif channel == "system_message":
    print(json.dumps({"systemMessage": mark}))
elif channel == "block":
    print(json.dumps({"decision": "block", "reason": mark}))
elif channel == "exit2":
    print(mark, file=sys.stderr)
    sys.exit(2)
