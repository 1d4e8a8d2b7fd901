// Keys in the credential store. Passwords live only there.

export const GLOBAL_AUTH_PASSWORD_KEY = "orvane-dev-global-orvane-auth-password";
export const SYNC_REFRESH_TOKEN_KEY = "sync_refresh_token";

// One key per SSH profile, derived from its id.
export function sshPasswordKey(profileId: string): string {
  return `orvane-dev-ssh-password:${profileId}`;
}
