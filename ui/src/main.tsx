import { render } from 'preact';
import './styles/index.css';
import { App } from './App';
import { readKey } from './lib/storage';
import { chooseLanguage, setLanguage } from './lib/texts';

const language = chooseLanguage(readKey('pm.lang'), navigator.languages ?? [navigator.language]);
setLanguage(language);
document.documentElement.lang = language;
render(<App />, document.getElementById('root')!);
