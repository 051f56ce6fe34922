// The wait the PIN panel words after the device closes pairing.
import assert from "node:assert/strict";
import { test } from "node:test";
import { lockSecondsOf } from "../screens/connect.js";

test("lock seconds: rounded up when a positive number, else 30", () => {
  const cases = [[{ lockSeconds: 12.2 }, 13], [{ lockSeconds: 45 }, 45], [{ lockSeconds: 0.01 }, 1], [{ locked: true }, 30],
    [{ lockSeconds: 0 }, 30], [{ lockSeconds: -4 }, 30], [{ lockSeconds: "12" }, 30], [{ lockSeconds: Infinity }, 30], [null, 30]];
  for (const [params, seconds] of cases) assert.equal(lockSecondsOf(params), seconds, JSON.stringify(params));
});
