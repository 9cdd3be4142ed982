// Command line: `serve` (the default) runs the stand-in; `keys` prints Shadowsocks keys for tests.
import { developmentServerKey, keysReport, type Method } from "./keys.js";
import { startService } from "./service.js";
import { readSettings, SettingsError, usage } from "./settings.js";
import { DataFileError } from "./store.js";

async function main(argv: string[]): Promise<number> {
  if (argv.includes("--help") || argv.includes("-h")) {
    console.log(usage());
    return 0;
  }
  const command = argv[0] && !argv[0].startsWith("-") ? argv[0] : "serve";
  const flags = command === argv[0] ? argv.slice(1) : argv;
  if (command === "keys") return printKeys(flags);
  if (command !== "serve") throw new SettingsError(`unknown command: ${command}`);

  const { settings } = readSettings(process.env, flags);
  const log = (line: string) => console.log(`[service] ${line}`);
  const running = await startService(settings, log);
  console.log(
    `Kivo service stand-in on ${running.url} | demo account ${settings.demo.email} / ${settings.demo.password}` +
      ` | data ${settings.dataFile}`,
  );
  console.log(
    `VPN configs point at Shadowsocks ${settings.shadowsocks.host}:${settings.shadowsocks.port}` +
      ` (${settings.shadowsocks.method}); access tokens live ${settings.tokenTtlSeconds}s`,
  );
  await new Promise<void>((resolve) => {
    const stop = () => resolve();
    process.once("SIGINT", stop);
    process.once("SIGTERM", stop);
  });
  await running.close();
  return 0;
}

/** Prints the server key and the user keys (demo account unless --email is given) as JSON. */
function printKeys(flags: string[]): number {
  const { settings, rest } = readSettings(process.env, flags, new Set(["--email"]));
  const emails = rest.map(([, v]) => v);
  const method = settings.shadowsocks.method as Method;
  const report = keysReport(
    {
      host: settings.shadowsocks.host,
      port: settings.shadowsocks.port,
      method,
      serverKey: settings.shadowsocks.serverKey ?? developmentServerKey(method),
    },
    (emails.length > 0 ? emails : [settings.demo.email]).map((e) => e.trim().toLowerCase()),
  );
  console.log(JSON.stringify(report, null, 2));
  return 0;
}

main(process.argv.slice(2)).then(
  (code) => process.exit(code),
  (e: unknown) => {
    if (e instanceof SettingsError) {
      console.error(`kivo-service: ${e.message}\n\n${usage()}`);
      process.exit(2);
    }
    const message = e instanceof DataFileError || e instanceof Error ? e.message : String(e);
    console.error(`kivo-service: ${message}`);
    process.exit(1);
  },
);
