"""Reading events.jsonl while the emulator writes it."""
import json


def read_events(path):
    """The events recorded in path so far, in order. The emulator writes each batch of lines
    with one write, but a reader can still see such a write half done (the kernel makes the
    pages of a write visible one by one): the text after the last newline is a line still being
    written, left for a later read. A whole line that is not JSON is an error, not skipped."""
    with open(path, "rb") as f:
        data = f.read()
    whole = data[:data.rfind(b"\n") + 1]
    return [json.loads(line) for line in whole.split(b"\n")[:-1]]
