// The screens shown while nobody is signed in: sign in, register, and "Check your email".
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useAppState, useKivo } from "../app/context";
import { BrowserFailureNotice } from "../components/BrowserFailureNotice";
import { EyeIcon, EyeOffIcon, GoogleMark } from "../components/Icons";

function Messages({ error, status }: { error: string | null; status: string | null }) {
  return (
    <>
      {error ? (
        <p className="form-error" role="alert">
          {error}
        </p>
      ) : null}
      {status ? (
        <p className="form-status" role="status">
          {status}
        </p>
      ) : null}
    </>
  );
}

function CredentialsForm() {
  const kivo = useKivo();
  const s = useAppState();
  const [showPassword, setShowPassword] = useState(false);
  const register = s.authMode === "register";
  const tabs = useRef<HTMLDivElement>(null);
  // The two tabs are one stop for Tab; the arrows go from one to the other.
  const onTabKey = (e: KeyboardEvent) => {
    if (!["ArrowLeft", "ArrowRight", "Home", "End"].includes(e.key)) return;
    e.preventDefault();
    const toRegister = e.key === "End" || (e.key !== "Home" && !register);
    kivo.account.setAuthMode(toRegister ? "register" : "login");
    tabs.current?.querySelectorAll<HTMLElement>('[role="tab"]')[toRegister ? 1 : 0]?.focus();
  };

  return (
    <form
      className="auth-form"
      onSubmit={(e) => {
        e.preventDefault();
        void kivo.account.submitCredentials();
      }}
    >
      <div className="tabs" role="tablist" aria-label="Account" ref={tabs} onKeyDown={onTabKey}>
        <button
          type="button"
          role="tab"
          tabIndex={register ? -1 : 0}
          aria-selected={!register}
          className={!register ? "tab active" : "tab"}
          onClick={() => kivo.account.setAuthMode("login")}
        >
          Sign in
        </button>
        <button
          type="button"
          role="tab"
          tabIndex={register ? 0 : -1}
          aria-selected={register}
          className={register ? "tab active" : "tab"}
          onClick={() => kivo.account.setAuthMode("register")}
        >
          Register
        </button>
      </div>

      <button type="button" className="btn btn-outline btn-block" disabled={s.busy} onClick={() => void kivo.account.signInWithGoogle()}>
        <GoogleMark />
        <span>Continue with Google</span>
      </button>
      {s.browserFailure ? <BrowserFailureNotice key={s.browserFailure.url} failure={s.browserFailure} /> : null}
      <p className="divider">
        <span>or email</span>
      </p>

      <label className="field">
        <span className="field-label">Email</span>
        <input
          type="email"
          name="email"
          autoComplete="username"
          // Where the form opens, typing goes straight into it.
          autoFocus
          required
          value={s.formEmail}
          onChange={(e) => kivo.setForm({ formEmail: e.target.value })}
        />
      </label>
      <label className="field">
        <span className="field-label">Password</span>
        <span className="password-wrap">
          <input
            type={showPassword ? "text" : "password"}
            name="password"
            autoComplete={register ? "new-password" : "current-password"}
            required
            minLength={8}
            value={s.formPassword}
            onChange={(e) => kivo.setForm({ formPassword: e.target.value })}
          />
          <button
            type="button"
            className="eye"
            aria-label={showPassword ? "Hide password" : "Show password"}
            aria-pressed={showPassword}
            onClick={() => setShowPassword((v) => !v)}
          >
            {showPassword ? <EyeOffIcon /> : <EyeIcon />}
          </button>
        </span>
      </label>

      <Messages error={s.error} status={s.status} />
      {s.showResend ? (
        <button type="button" className="btn btn-secondary btn-block" disabled={s.busy} onClick={() => void kivo.account.resendVerificationEmail()}>
          {s.busy ? "Please wait…" : "Resend verification email"}
        </button>
      ) : null}
      <button type="submit" className="btn btn-primary btn-block" disabled={s.busy}>
        {s.busy ? "Please wait…" : register ? "Create account" : "Sign in"}
      </button>
    </form>
  );
}

function PendingVerification() {
  const kivo = useKivo();
  const s = useAppState();
  const heading = useRef<HTMLHeadingElement>(null);
  // The button pressed went with the form: the keyboard and a screen reader go on from here.
  useEffect(() => heading.current?.focus(), []);
  return (
    <div className="pending">
      <h2 ref={heading} tabIndex={-1}>
        Check your email
      </h2>
      <p className="muted">
        We sent a confirmation link to <strong className="email">{s.formEmail.trim()}</strong>. Open it in your browser, then sign in here with your password.
      </p>
      <Messages error={s.error} status={s.status} />
      <button type="button" className="btn btn-secondary btn-block" disabled={s.busy} onClick={() => void kivo.account.resendVerificationEmail()}>
        {s.busy ? "Please wait…" : "Resend verification email"}
      </button>
      <button type="button" className="btn btn-ghost btn-block" disabled={s.busy} onClick={() => kivo.account.backToSignIn()}>
        Back to sign in
      </button>
    </div>
  );
}

export function SignedOut() {
  const kivo = useKivo();
  const s = useAppState();
  return (
    <main className="signed-out">
      <div className="auth-column">
        <div className="brand-hero">
          <img className="brand-icon large" src="/icon-64.png" alt="" width={56} height={56} />
          <h1>Kivo</h1>
        </div>
        <section className="card auth-card">{s.authMode === "pending" ? <PendingVerification /> : <CredentialsForm />}</section>
        <p className="signed-out-quit">
          <button type="button" className="link muted-link" onClick={() => void kivo.quit()}>
            Quit Kivo
          </button>
        </p>
      </div>
    </main>
  );
}
