// Sessions: a guest token on first visit, the administrator's login dialog
// (account or phone with captcha), the current user and logout.

import { api, getToken, setToken } from './api.js';
import { el, toast, showError } from './ui.js';

export class Session {
  constructor(userBox, dialog, onChange) {
    this.userBox = userBox;
    this.dialog = dialog;
    this.onChange = onChange;
    this.user = null;
  }

  get isAdmin() { return !!this.user && this.user.role === 1; }

  async guest() {
    const data = await api.guestLogin();
    setToken(data.token);
  }

  /** Makes sure a valid token exists and loads the current user. */
  async start() {
    this.starting = true;
    try {
      if (!getToken()) await this.guest();
      try {
        this.user = await api.currentUser();
      } catch (err) {
        if (err.status !== 401) throw err;
        await this.guest();
        this.user = await api.currentUser();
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
      const wasAdmin = this.isAdmin;
      setToken('');
      await this.start();
      if (wasAdmin) toast('The administrator session has ended; you are browsing as a guest.', 'info');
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
    // Readers all share one public profile, so only the administrator is named.
    const name = this.isAdmin ? (u.name || 'Administrator') : 'Guest';
    const initials = name.split(/\s+/).filter(Boolean).map((w) => [...w][0]).slice(0, 2).join('').toUpperCase() || '?';
    const who = el('span', { class: this.isAdmin ? 'who' : 'who guest', title: this.isAdmin ? `${name} (administrator)` : 'Reading as a guest' },
      el('span', { class: 'avatar', 'aria-hidden': 'true' }, initials),
      el('span', { class: 'who-name' }, name));
    const action = this.isAdmin
      ? el('button', { type: 'button', class: 'btn', onclick: () => this.logout().catch((e) => showError(e, 'Sign-out failed')) }, 'Sign out')
      : el('button', { type: 'button', class: 'btn', onclick: () => this.openDialog() }, 'Admin sign in');
    this.userBox.replaceChildren(who, action);
  }

  openDialog() {
    const error = el('p', { class: 'form-error', role: 'alert', hidden: true });
    const fail = (err) => { error.textContent = err.message; error.hidden = false; };

    const username = el('input', { name: 'username', autocomplete: 'username', required: true, value: 'admin' });
    const password = el('input', { name: 'password', type: 'password', autocomplete: 'current-password', required: true });
    const accountForm = el('form', { class: 'login-form', 'data-kind': 'account' },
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
    const mobileForm = el('form', { class: 'login-form', 'data-kind': 'mobile', hidden: true },
      el('label', {}, 'Phone', mobile),
      el('label', {}, 'Code', el('span', { class: 'inline' }, captcha, sendCode)));

    const tabs = el('div', { class: 'tabs', role: 'tablist' });
    const forms = [accountForm, mobileForm];
    [['account', 'Account'], ['mobile', 'Phone']].forEach(([kind, label], i) => {
      const tab = el('button', { type: 'button', role: 'tab', class: 'tab', 'aria-selected': String(i === 0) }, label);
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
        this.dialog.close();
        await this.start();
        toast(this.isAdmin ? 'Signed in as administrator.' : 'Signed in.', 'info');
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
      el('h2', {}, 'Sign in'), tabs, accountForm, mobileForm, error,
      el('div', { class: 'dialog-actions' }, cancel, submit)));
    this.dialog.showModal();
    password.focus();
  }
}
