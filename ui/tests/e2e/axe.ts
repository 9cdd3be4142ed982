// axe-core run in the page as it stands: what it finds, and the check that none of it is serious.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import { expect } from "vitest";

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// Every rule axe has runs; none is turned off.
export interface Finding {
  rule: string;
  impact: string | null;
  help: string;
  nodes: string[];
}

export async function axeFindings(page: Page): Promise<Finding[]> {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: AXE_SOURCE });
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: typeof import("axe-core") }).axe;
    const result = await axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({
      rule: v.id,
      impact: v.impact ?? null,
      help: v.help,
      nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary ?? ""}`.replace(/\s+/g, " ")),
    }));
  });
}

/** The page as it stands has no finding of impact serious or critical; `where` names the state. */
export async function expectNoSeriousFindings(page: Page, where: string): Promise<void> {
  const found = await axeFindings(page);
  const serious = found.filter((f) => f.impact === "serious" || f.impact === "critical");
  expect(serious.map((f) => `${where}: ${f.rule} (${f.impact}) ${f.help}\n    ${f.nodes.join("\n    ")}`)).toEqual([]);
}
