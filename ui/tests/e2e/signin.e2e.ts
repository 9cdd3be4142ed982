// Signing in, registering and verifying against the service stand-in.
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DEMO, UNVERIFIED, apiCalls, calls, launch, openApp, signIn, uniqueEmail } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

describe("signing in", () => {
  it("signs in with the demo account, registers the device and chooses the first region", async () => {
    const { page, context } = await openApp(browser);
    await page.getByRole("heading", { name: "Kivo" }).waitFor();
    // The form opens ready for the e-mail address.
    await expect.poll(() => page.evaluate(() => (document.activeElement as HTMLInputElement | null)?.name)).toBe("email");
    await signIn(page, DEMO);

    expect(await page.getByTestId("status-label").textContent()).toBe("Not connected");
    // The stand-in lists "us" first; with no stored region it is chosen and stored.
    expect(await page.getByTestId("row-region").textContent()).toBe("United States (us)");
    expect(await page.evaluate(() => localStorage.getItem("kivo.region"))).toBe("us");
    const creds = await page.evaluate(() => window.__kivoDouble!.credentials());
    expect(Object.keys(creds).sort()).toEqual(["kivo.accessToken", "kivo.deviceSecret", "kivo.refreshToken"]);
    expect(await page.evaluate(() => localStorage.getItem("kivo.email"))).toBe(DEMO.email);
    // Tokens live only in the credential store, never in local storage.
    expect(await page.evaluate(() => localStorage.getItem("kivo.accessToken"))).toBeNull();
    expect((await apiCalls(page, "/api/devices")).map((c) => c.status)).toEqual([201]);

    // The Settings screen shows the account and its plan.
    await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: "Settings" }).click();
    await expect.poll(() => page.getByTestId("plan-line").textContent()).toMatch(/^Pro · Access until [A-Z][a-z]{2} \d{1,2}, \d{4}$/);
    expect(await page.getByTestId("account-email").textContent()).toBe(DEMO.email);
    expect(await page.getByText("Up to 5 devices").count()).toBe(1);
    await context.close();
  });

  it("shows the service's message for a wrong password and keeps the form filled", async () => {
    const { page, context } = await openApp(browser);
    await page.getByLabel("Email").fill(DEMO.email);
    await page.getByLabel("Password", { exact: true }).fill("not-the-password");
    await page.getByRole("button", { name: "Sign in", exact: true }).last().click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("Incorrect email or password.");
    expect(await page.getByLabel("Email").inputValue()).toBe(DEMO.email);
    expect(await page.getByRole("button", { name: "Resend verification email" }).count()).toBe(0);
    await context.close();
  });

  it("registers, shows \"Check your email\" with the trimmed address, and resends the link", async () => {
    const { page, context } = await openApp(browser);
    const email = uniqueEmail("new");
    await page.getByRole("tab", { name: "Register" }).click();
    await page.getByLabel("Email").fill(email);
    await page.getByLabel("Password", { exact: true }).fill("a-good-password");
    await page.getByRole("button", { name: "Create account" }).click();

    await page.getByRole("heading", { name: "Check your email" }).waitFor();
    expect(await page.getByText(`We sent a confirmation link to ${email}. Open it in your browser, then sign in here with your password.`).count()).toBe(1);
    await page.getByRole("button", { name: "Resend verification email" }).click();
    await expect.poll(() => page.getByRole("status").textContent()).toBe(`We sent a new confirmation link to ${email}.`);
    const resend = await apiCalls(page, "/api/auth/resend-verification");
    expect(JSON.parse(String(resend[0].args?.body))).toEqual({ email, client: "web" });

    await page.getByRole("button", { name: "Back to sign in" }).click();
    await page.getByRole("button", { name: "Sign in", exact: true }).last().waitFor();
    expect(await page.getByRole("status").count()).toBe(0);
    // The password was emptied after the registration; the address stays.
    expect(await page.getByLabel("Password", { exact: true }).inputValue()).toBe("");
    await context.close();
  });

  it("offers the resend button for an already registered address (409)", async () => {
    const { page, context } = await openApp(browser);
    await page.getByRole("tab", { name: "Register" }).click();
    await page.getByLabel("Email").fill(DEMO.email);
    await page.getByLabel("Password", { exact: true }).fill("whatever-123");
    await page.getByRole("button", { name: "Create account" }).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("An account with this email already exists. Sign in, or resend the verification email.");
    await page.getByRole("button", { name: "Resend verification email" }).click();
    await expect.poll(() => page.getByRole("status").textContent()).toBe(`${DEMO.email} is already verified. Sign in with your password.`);
    expect(await page.getByRole("button", { name: "Resend verification email" }).count()).toBe(0);
    await context.close();
  });

  it("answers 403 \"verify your email\" with the resend button, which sends the e-mail trimmed", async () => {
    const { page, context } = await openApp(browser);
    await page.getByLabel("Email").fill(`  ${UNVERIFIED.email} `);
    await page.getByLabel("Password", { exact: true }).fill(UNVERIFIED.password);
    await page.getByRole("button", { name: "Sign in", exact: true }).last().click();
    await expect.poll(() => page.getByRole("alert").textContent()).toMatch(/verify your email/i);
    const login = await apiCalls(page, "/api/auth/login");
    expect(login.map((c) => c.status)).toEqual([403]);
    expect(JSON.parse(String(login[0].args?.body)).email).toBe(UNVERIFIED.email);

    await page.getByRole("button", { name: "Resend verification email" }).click();
    await expect.poll(() => page.getByRole("status").textContent()).toBe(`We sent a new confirmation link to ${UNVERIFIED.email}.`);
    expect(await page.getByRole("button", { name: "Resend verification email" }).count()).toBe(0);
    // A 403 is not a reason to refresh anything.
    expect(await apiCalls(page, "/api/auth/refresh")).toEqual([]);
    expect((await calls(page, "start_google_oauth")).length).toBe(0);
    await context.close();
  });

  it("says how to configure Google sign-in when no client id is built in, and calls nothing", async () => {
    const { page, context } = await openApp(browser);
    await page.getByRole("button", { name: "Continue with Google" }).click();
    await expect
      .poll(() => page.getByRole("alert").textContent())
      .toBe("Google sign-in is not configured. Set VITE_GOOGLE_CLIENT_ID in .env (Desktop OAuth client) and restart.");
    expect(await calls(page, "start_google_oauth")).toEqual([]);
    await context.close();
  });

  it("shows and hides the password with the eye button", async () => {
    const { page, context } = await openApp(browser);
    const field = page.getByLabel("Password", { exact: true });
    await field.fill("secret-text");
    await page.getByRole("button", { name: "Show password" }).click();
    expect(await field.getAttribute("type")).toBe("text");
    expect(await page.getByRole("button", { name: "Hide password" }).getAttribute("aria-pressed")).toBe("true");
    await page.getByRole("button", { name: "Hide password" }).click();
    expect(await field.getAttribute("type")).toBe("password");
    await context.close();
  });
});
