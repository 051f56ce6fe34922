// Reads a JSON array of address texts and prints, for each, the hostname
// that the WHATWG URL parser of node gives it, or null when it throws.
import { readFileSync } from 'node:fs';

const inputs = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const hosts = inputs.map((text) => {
  try {
    return new URL(text).hostname;
  } catch {
    return null;
  }
});
process.stdout.write(JSON.stringify(hosts));
