// Sessions: a guest token on first visit, the administrator's login dialog
// (account or phone with captcha), the current user and logout.

import { api, getToken, setToken } from './api.js';
import { el, toast, showError, openModal } from './ui.js';

// How the token in the browser was got: 'guest', 'account' or 'mobile' (and the
// number). The server's profile tells the administrator from everyone else; only
// the browser knows a phone sign-in from a guest's.
const KIND_KEY = 'mkb.signin';

function loadKind() {
  try { return JSON.parse(localStorage.getItem(KIND_KEY)) || { kind: 'guest' }; } catch { return { kind: 'guest' }; }
}

function saveKind(kind) { localStorage.setItem(KIND_KEY, JSON.stringify(kind)); }

export class Session {
  constructor(userBox, dialog, onChange) {
    this.userBox = userBox;
    this.dialog = dialog;
    this.onChange = onChange;
    this.user = null;
    this.kind = loadKind();
  }

  get isAdmin() { return !!this.user && this.user.role === 1; }

  /** Signed in by phone: a reader with a name, not a guest. */
  get isPhone() { return !!this.user && !this.isAdmin && this.kind.kind === 'mobile'; }

  async guest() {
    const data = await api.guestLogin();
    setToken(data.token);
    this.kind = { kind: 'guest' };
    saveKind(this.kind);
    // A guest token is an ordinary one; no need to ask whose it is.
    this.user = { role: 0 };
  }

  /** Makes sure a valid token exists and loads the current user. */
  async start() {
    this.starting = true;
    try {
      if (!getToken()) await this.guest();
      else {
        try {
          this.user = await api.currentUser();
        } catch (err) {
          if (err.status !== 401) throw err;
          await this.guest();
        }
      }
    } catch (err) {
      this.user = null;
      showError(err, 'Sign-in failed');
    } finally {
      this.starting = false;
    }
    this.render();
    this.onChange(this);
  }

  /** The server refused the token: continue as a guest. */
  async fallBackToGuest() {
    if (this.fallingBack || this.starting) return; // start() recovers by itself
    this.fallingBack = true;
    try {
      const was = this.isAdmin ? 'administrator' : this.isPhone ? 'phone' : '';
      setToken('');
      await this.start();
      if (was) toast(`The ${was} session has ended; you are browsing as a guest.`, 'info');
    } finally {
      this.fallingBack = false;
    }
  }

  async logout() {
    setToken('');
    await this.start();
    toast('Signed out.', 'info');
  }

  render() {
    const u = this.user;
    if (!u) {
      this.userBox.replaceChildren(el('button', { type: 'button', class: 'btn', onclick: () => this.openDialog() }, 'Sign in'));
      return;
    }
    // The name is the server's profile's; a guest has none of its own.
    const signedIn = this.isAdmin || this.isPhone;
    const name = signedIn ? (u.name || (this.isAdmin ? 'Administrator' : 'Reader')) : 'Guest';
    const initials = name.split(/\s+/).filter(Boolean).map((w) => [...w][0]).slice(0, 2).join('').toUpperCase() || '?';
    const title = this.isAdmin ? `${name} (administrator)`
      : this.isPhone ? `${name}, signed in by phone${this.kind.mobile ? ` (${this.kind.mobile})` : ''}: reading rights`
        : 'Reading as a guest';
    const who = el('span', { class: signedIn ? 'who' : 'who guest', title },
      el('span', { class: 'avatar', 'aria-hidden': 'true' }, initials),
      el('span', { class: 'who-name' }, name),
      this.isPhone ? el('span', { class: 'who-role' }, 'phone') : null);
    const action = signedIn
      ? el('button', { type: 'button', class: 'btn', onclick: () => this.logout().catch((e) => showError(e, 'Sign-out failed')) }, 'Sign out')
      : el('button', { type: 'button', class: 'btn', onclick: () => this.openDialog() }, 'Admin sign in');
    // The focus, when it was on the old button, goes to the new one.
    const had = this.userBox.contains(document.activeElement);
    this.userBox.replaceChildren(who, action);
    if (had && !document.querySelector('dialog[open]')) action.focus({ preventScroll: true });
  }

  openDialog() {
    const error = el('p', { class: 'form-error', role: 'alert', hidden: true });
    const fail = (err) => { error.textContent = err.message; error.hidden = false; };

    const username = el('input', { name: 'username', autocomplete: 'username', required: true, value: 'admin' });
    const password = el('input', { name: 'password', type: 'password', autocomplete: 'current-password', required: true });
    const accountForm = el('form', { class: 'login-form', 'data-kind': 'account', id: 'login-account', 'aria-label': 'Account' },
      el('label', {}, 'Username', username),
      el('label', {}, 'Password', password));

    const mobile = el('input', { name: 'mobile', type: 'tel', inputmode: 'numeric', autocomplete: 'tel', value: '13800000000', required: true });
    const captcha = el('input', { name: 'captcha', inputmode: 'numeric', required: true });
    const sendCode = el('button', { type: 'button', class: 'btn' }, 'Get code');
    sendCode.addEventListener('click', async () => {
      error.hidden = true;
      try {
        const data = await api.captcha(mobile.value.trim());
        captcha.value = data.captcha;
        toast(`Code filled in; valid for ${data.expiration} minutes.`, 'info');
      } catch (err) { fail(err); }
    });
    const mobileForm = el('form', { class: 'login-form', 'data-kind': 'mobile', hidden: true, id: 'login-mobile', 'aria-label': 'Phone' },
      el('label', {}, 'Phone', mobile),
      el('label', {}, 'Code', el('span', { class: 'inline' }, captcha, sendCode)));

    const tabs = el('div', { class: 'tabs', role: 'tablist' });
    const forms = [accountForm, mobileForm];
    [['account', 'Account'], ['mobile', 'Phone']].forEach(([kind, label], i) => {
      const tab = el('button', { type: 'button', role: 'tab', class: 'tab', 'aria-selected': String(i === 0), 'aria-controls': `login-${kind}` }, label);
      tab.addEventListener('click', () => {
        tabs.querySelectorAll('.tab').forEach((t) => t.setAttribute('aria-selected', String(t === tab)));
        forms.forEach((f) => { f.hidden = f.dataset.kind !== kind; });
        error.hidden = true;
      });
      tabs.append(tab);
    });

    const submit = el('button', { type: 'submit', class: 'btn btn-primary' }, 'Sign in');
    const cancel = el('button', { type: 'button', class: 'btn', onclick: () => this.dialog.close() }, 'Cancel');
    const onSubmit = async (e) => {
      e.preventDefault();
      if (submit.disabled) return; // one sign-in at a time
      const form = forms.find((f) => !f.hidden);
      if (!form.reportValidity()) return;
      const body = form === accountForm
        ? { type: 'account', username: username.value.trim(), password: password.value }
        : { type: 'mobile', mobile: mobile.value.trim(), captcha: captcha.value.trim() };
      submit.disabled = true;
      error.hidden = true;
      try {
        const data = await api.adminLogin(body);
        setToken(data.token);
        this.kind = data.type === 'mobile' ? { kind: 'mobile', mobile: body.mobile } : { kind: 'account' };
        saveKind(this.kind);
        this.dialog.close();
        await this.start();
        toast(this.isAdmin ? 'Signed in as administrator.'
          : this.isPhone ? 'Signed in by phone. This sign-in can read the library; managing it needs the administrator.'
            : 'Signed in.', 'info');
      } catch (err) {
        fail(err);
      } finally {
        submit.disabled = false;
      }
    };
    forms.forEach((f) => {
      f.addEventListener('submit', onSubmit);
      // A form of two fields and no submit button of its own is not submitted by
      // Enter: the dialog's button sits outside the forms.
      f.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && e.target.localName === 'input' && !e.isComposing) onSubmit(e);
      });
    });
    submit.addEventListener('click', onSubmit);

    this.dialog.replaceChildren(el('div', { class: 'dialog-body' },
      el('h2', { id: 'login-title' }, 'Sign in'), tabs, accountForm, mobileForm, error,
      el('div', { class: 'dialog-actions' }, cancel, submit)));
    this.dialog.setAttribute('aria-labelledby', 'login-title');
    openModal(this.dialog, password);
  }
}
