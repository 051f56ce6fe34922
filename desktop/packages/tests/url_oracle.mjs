// Reads a JSON array of [address, base or null] pairs and prints, for each,
// the parts that node's WHATWG URL parser gives it, or null when it throws.
import { readFileSync } from 'node:fs';

const pairs = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const parts = pairs.map(([text, base]) => {
  try {
    const url = base === null ? new URL(text) : new URL(text, base);
    return {
      href: url.href,
      protocol: url.protocol,
      username: url.username,
      password: url.password,
      hostname: url.hostname,
      port: url.port,
      pathname: url.pathname,
      search: url.search,
      hash: url.hash,
    };
  } catch {
    return null;
  }
});
process.stdout.write(JSON.stringify(parts));
