// Shared steps of the browser tests: the browser, a page with the bridge double, signing in,
// reading what the double recorded, and the service stand-in's development helpers.
import { chromium, type Browser, type BrowserContext, type BrowserContextOptions, type Page } from "playwright-core";
import { expect, inject } from "vitest";
import { installBridgeDouble, type DoubleOptions, type RecordedCall } from "./double";

export const CHROMIUM = process.env.KIVO_CHROMIUM ?? "/usr/bin/chromium";
export const DEMO = { email: "demo@kivo.dev", password: "kivo-demo-123" };
export const UNVERIFIED = { email: "unverified@kivo.dev", password: "kivo-unverified-123" };

export function launch(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage"],
  });
}

export interface AppPage {
  context: BrowserContext;
  page: Page;
}

/** `display` adds the screen's own settings: the zoom (deviceScaleFactor), the colour scheme, reduced motion. */
export async function openApp(
  browser: Browser,
  opts: DoubleOptions = {},
  viewport = { width: 1020, height: 720 },
  display: Pick<BrowserContextOptions, "deviceScaleFactor" | "colorScheme" | "reducedMotion"> = {},
): Promise<AppPage> {
  const appUrl = inject("appUrl");
  const context = await browser.newContext({ viewport, ...display });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: appUrl });
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  await page.addInitScript(installBridgeDouble, opts);
  await page.goto(appUrl);
  return { context, page };
}

let counter = 0;
export function uniqueEmail(tag: string): string {
  counter += 1;
  return `${tag}-${Date.now().toString(36)}-${counter}@example.com`;
}

/** Calls a development helper of a service stand-in. */
export async function dev(serviceUrl: string, path: string, body: unknown): Promise<unknown> {
  const res = await fetch(serviceUrl + path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
  return res.json();
}

/** Registers, verifies and gives the account the plan asked for. */
export async function makeAccount(serviceUrl: string, tag: string, plan: Record<string, unknown> = {}): Promise<{ email: string; password: string }> {
  const email = uniqueEmail(tag);
  const password = "correct-horse-9";
  const res = await fetch(serviceUrl + "/api/auth/register", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email, password, client: "web" }),
  });
  if (res.status !== 201) throw new Error(`register: ${res.status}`);
  await dev(serviceUrl, "/dev/verify", { email });
  await dev(serviceUrl, "/dev/plan", { email, planId: "pro", paymentCompleted: true, accessUntil: "2099-01-01T00:00:00.000Z", maxDevices: 3, hasStripeCustomer: true, ...plan });
  return { email, password };
}

export async function signIn(page: Page, account: { email: string; password: string } = DEMO): Promise<void> {
  await page.getByLabel("Email").fill(account.email);
  await page.getByLabel("Password", { exact: true }).fill(account.password);
  await page.getByRole("button", { name: "Sign in", exact: true }).last().click();
  await page.getByTestId("status-label").waitFor();
  // The sign-in is complete once the profile has been fetched.
  await expect.poll(async () => (await apiCalls(page, "/api/auth/me")).some((c) => c.status !== undefined)).toBe(true);
}

export async function calls(page: Page, cmd?: string): Promise<RecordedCall[]> {
  const all = await page.evaluate(() => window.__kivoDouble!.calls.map((c) => ({ ...c })));
  return cmd ? all.filter((c) => c.cmd === cmd) : all;
}

/** The api_fetch calls whose URL contains the path. */
export async function apiCalls(page: Page, path: string): Promise<RecordedCall[]> {
  return (await calls(page, "api_fetch")).filter((c) => String(c.args?.url).includes(path));
}

export async function connect(page: Page): Promise<void> {
  await page.getByRole("button", { name: "Connect", exact: true }).click();
  await expect.poll(() => page.getByTestId("status-label").textContent(), { timeout: 20_000 }).toBe("Connected");
}

/** The tunnel ends as when sing-box dies: the backend's two events, with every later start
 * failing with `startError` so that the tries after the drop go on. */
export async function dropWhileFailingStarts(page: Page, startError: string): Promise<void> {
  await page.evaluate((error) => {
    const d = window.__kivoDouble!;
    d.failures.start_vpn = error;
    d.emit("vpn-stopped", null);
    d.emit("vpn-dropped", { reason: null });
  }, startError);
}

export async function goTo(page: Page, view: "Home" | "Settings" | "Logs"): Promise<void> {
  await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: view }).click();
}

export async function logText(page: Page): Promise<string> {
  return (await page.getByTestId("log-pane").textContent()) ?? "";
}
