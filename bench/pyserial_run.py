#!/usr/bin/python3
"""What a user would write instead of `ddsctl --port PORT run sine HZ`: the
handshake (break, pause, identify), then RUN (break, pause, the sine frame),
printing the device's reply. The yardstick for ddsctl's own overhead."""
import sys
import time

import serial

BREAK = b"B\x03\x70\xdc"
IDENTIFY = b"I\x03\x70\xdc"


def main():
    port = sys.argv[1]
    hz = float(sys.argv[2]) if len(sys.argv) > 2 else 1000.0
    with serial.Serial(port, 38400, timeout=0.5) as line:
        line.reset_input_buffer()
        line.write(BREAK)
        line.flush()
        time.sleep(0.25)
        line.write(IDENTIFY)
        line.flush()
        if b"DDS-AUDIO" not in line.readline():
            sys.exit("no generator on " + port)
        line.write(BREAK)
        line.flush()
        time.sleep(0.25)
        line.write(b"S" + int(hz * 45).to_bytes(3, "big"))
        line.flush()
        print(line.readline().decode(errors="replace").strip())


if __name__ == "__main__":
    main()
