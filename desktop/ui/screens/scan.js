// The network scan as both the connect screen and the guide read it.
import { callCommand } from "../bridge.js";

export async function scanNetwork() {
  const answer = await callCommand("scan_network");
  const found = answer && Array.isArray(answer.found) ? answer.found : [];
  return {
    hosts: found.filter((h) => h !== null && typeof h === "object" && typeof h.host === "string" && h.host !== ""),
    localNetworkDenied: Boolean(answer) && answer.localNetworkDenied === true,
  };
}

const collator = new Intl.Collator("en", { numeric: true });

export const sortHosts = (hosts) => [...hosts].sort((a, b) => (Boolean(b.paired) - Boolean(a.paired)) || collator.compare(a.host, b.host));
